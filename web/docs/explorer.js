// The API explorer: reads the server's own document. Signing in through the sign-in route on this page
// authorizes the page's later requests with the token it answered, so a signed-in route can be tried
// straight after.
(function () {
  const signIn = '/api/v1/auth/login';
  const ui = SwaggerUIBundle({
    url: '/api/v1/openapi.json',
    dom_id: '#explorer',
    deepLinking: true,
    persistAuthorization: true,
    tryItOutEnabled: false,
    // No badge from an outside validator: the page asks nothing of any other host.
    validatorUrl: null,
    responseInterceptor: (response) => {
      try {
        const path = new URL(response.url, window.location.href).pathname;
        const token = response.ok && path === signIn && response.body && response.body.data && response.body.data.token;
        if (token) ui.preauthorizeApiKey('bearerAuth', token);
      } catch (e) {
        console.error('explorer: could not read the sign-in answer', e);
      }
      return response;
    },
  });
  window.explorer = ui;
})();
