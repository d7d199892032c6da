#version 120
#extension GL_ARB_texture_rectangle : enable
// Dent: inside a circle about the centre the picture is read farther from the centre, so it sinks into a hollow.
uniform sampler2DRect inputImage;
uniform vec2 inputImageSize;
uniform float centreX;  // 0 to 1 from the left
uniform float centreY;  // 0 to 1 from the bottom
uniform float radius;   // of the circle, in picture heights
uniform float amount;   // 0 to 2: the middle shrinks to 1 / (1 + amount)

void main() {
    vec2 at = gl_TexCoord[0].st;
    // A picture uploaded top row first counts its rows downwards.
    float up = dFdy(at.y) < 0.0 ? -1.0 : 1.0;
    vec2 centre = vec2(centreX, up > 0.0 ? centreY : 1.0 - centreY) * inputImageSize;
    vec2 d = at - centre;
    // 1 at the middle, 0 at the rim and outside; squared so the rim joins smoothly.
    float r = radius * inputImageSize.y;
    float k = max(1.0 - length(d) / r, 0.0);
    vec2 p = centre + d * (1.0 + amount * k * k);
    // Beyond the picture's edges, reflected back in.
    p = inputImageSize - abs(inputImageSize - mod(p, 2.0 * inputImageSize));
    vec4 c = texture2DRect(inputImage, p);
    // Lit from the top left: the hollow's upper left wall lies in shadow, its lower right wall in the light.
    float shade = 1.0 - 0.6 * amount * k * dot(d / r, normalize(vec2(-1.0, up)));
    gl_FragColor = vec4(c.rgb * shade, c.a);
}
