#version 120
#extension GL_ARB_texture_rectangle : enable
// Twirl: inside a circle about the centre the picture is turned, most at the middle and not at all at the rim.
uniform sampler2DRect inputImage;
uniform vec2 inputImageSize;
uniform float centreX;  // 0 to 1 from the left
uniform float centreY;  // 0 to 1 from the bottom
uniform float radius;   // of the circle, in picture heights
uniform float angle;    // degrees at the middle, counter-clockwise

void main() {
    vec2 at = gl_TexCoord[0].st;
    // A picture uploaded top row first counts its rows downwards (and turns the other way).
    float up = dFdy(at.y) < 0.0 ? -1.0 : 1.0;
    vec2 centre = vec2(centreX, up > 0.0 ? centreY : 1.0 - centreY) * inputImageSize;
    vec2 d = at - centre;
    float k = max(1.0 - length(d) / (radius * inputImageSize.y), 0.0);
    float turn = up * radians(angle) * k * k;
    float c = cos(turn), s = sin(turn);
    vec2 p = centre + vec2(c * d.x - s * d.y, s * d.x + c * d.y);
    // Beyond the picture's edges, reflected back in.
    p = inputImageSize - abs(inputImageSize - mod(p, 2.0 * inputImageSize));
    gl_FragColor = texture2DRect(inputImage, p);
}
