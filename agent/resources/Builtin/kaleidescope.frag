#version 120
#extension GL_ARB_texture_rectangle : enable
// Kaleidoscope: one wedge of the picture about the centre, mirrored again and again all the way round.
uniform sampler2DRect inputImage;
uniform vec2 inputImageSize;
uniform float centreX;   // 0 to 1 from the left
uniform float centreY;   // 0 to 1 from the bottom
uniform float segments;  // wedges in the full turn
uniform float angle;     // degrees the wedges are turned by

void main() {
    vec2 at = gl_TexCoord[0].st;
    // A picture uploaded top row first counts its rows downwards (and turns the other way).
    float up = dFdy(at.y) < 0.0 ? -1.0 : 1.0;
    vec2 centre = vec2(centreX, up > 0.0 ? centreY : 1.0 - centreY) * inputImageSize;
    vec2 d = (at - centre) * vec2(1.0, up);
    float turn = radians(angle), wedge = 6.2831853 / segments;
    // The pixel's angle within its wedge, folded onto the wedge's first half.
    float a = mod(atan(d.y, d.x) - turn, wedge);
    a = min(a, wedge - a) + turn;
    vec2 p = centre + length(d) * vec2(cos(a), up * sin(a));
    // Beyond the picture's edges, reflected back in.
    p = inputImageSize - abs(inputImageSize - mod(p, 2.0 * inputImageSize));
    gl_FragColor = texture2DRect(inputImage, p);
}
